// Fixture UI component script.
window.tavricUi = { loaded: true };
