// The update window's page: nothing to offer in this build.
(function () {
  const api = window.__TAVRIC__;
  if (!api) return;
})();
