// The page's own clipboard while the test runs: copy, cut and paste stay inside the page.
(function () {
  if (window.__hvClipboardInstalled) return;
  window.__hvClipboardInstalled = true;
  var stored = '';
  window.initializeClipboard = function (text) { stored = typeof text === 'string' ? text : ''; };
  function selectedText() {
    var active = document.activeElement;
    if (active && typeof active.selectionStart === 'number' && typeof active.value === 'string')
      return active.value.substring(active.selectionStart, active.selectionEnd);
    var selection = window.getSelection();
    return selection ? selection.toString() : '';
  }
  document.addEventListener('copy', function (event) {
    if (!window.__hvClipboardEnabled) return;
    stored = selectedText();
    event.preventDefault();
  }, true);
  document.addEventListener('cut', function (event) {
    if (!window.__hvClipboardEnabled) return;
    stored = selectedText();
    var active = document.activeElement;
    if (active && typeof active.setRangeText === 'function') active.setRangeText('');
    event.preventDefault();
  }, true);
  document.addEventListener('paste', function (event) {
    if (!window.__hvClipboardEnabled) return;
    var active = document.activeElement;
    if (active && typeof active.setRangeText === 'function') {
      active.setRangeText(stored, active.selectionStart, active.selectionEnd, 'end');
      active.dispatchEvent(new Event('input', { bubbles: true }));
    }
    event.preventDefault();
  }, true);
})();
