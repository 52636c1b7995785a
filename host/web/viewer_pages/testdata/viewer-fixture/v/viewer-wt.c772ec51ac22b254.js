// Fixture WebTransport viewer.
window.tavricViewer = 'wt';
