// Fixture stream shell.
window.tavricStreamShell = true;
