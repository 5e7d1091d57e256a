// Says that the page (re)loaded and the bridge answers; reports drag-and-drop events.
window.__OVS__.onDragDrop((e) => window.__OVS__.invoke('report', { phase: 'drag-' + e.type, data: e.paths }));
window.__OVS__.invoke('report', { phase: 'loaded', data: { href: location.href } });
