// Says that the page (re)loaded and the bridge answers.
window.__OVS__.invoke('report', { phase: 'loaded', data: { href: location.href } });
