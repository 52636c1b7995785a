// Fixture boot script: reads the host configuration block and reports it on the page.
(function () {
  const el = document.getElementById('tavric-config');
  const cfg = JSON.parse(el.textContent);
  window.tavricConfig = cfg;
  document.body.dataset.certHash = cfg.certHash;
  document.body.dataset.viewer = window.tavricViewer || '';
  document.body.dataset.ready = '1';
})();
