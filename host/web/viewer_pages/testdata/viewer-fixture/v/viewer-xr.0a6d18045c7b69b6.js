// Fixture XR viewer.
window.tavricViewer = 'xr';
