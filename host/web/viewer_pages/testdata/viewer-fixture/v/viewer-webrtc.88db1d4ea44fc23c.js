// Fixture WebRTC viewer.
window.tavricViewer = 'webrtc';
