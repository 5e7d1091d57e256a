// The phone-remote page; its behaviour arrives with the remote feature.
document.getElementById('remote')?.setAttribute('data-ready', '1');
