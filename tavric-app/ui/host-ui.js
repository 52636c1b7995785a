// The host window's page: shows which section the program asked for.
(function () {
  const api = window.__TAVRIC__;
  if (!api) return;
  api.listen('host-ui-page', (event) => {
    const page = document.getElementById('page');
    if (page && event && event.page) page.dataset.section = String(event.page);
  });
})();
