// Browser tests are added with the player page.
console.log('0 passed, 0 failed');
