// Fixture early script: tells the page which viewer it is.
document.documentElement.dataset.page = document.currentScript.dataset.page;
