// The page's own clipboard while the test runs: copy, cut and paste stay inside the browser.
// The text lives in the page object (SetClipboard / ReadClipboard), so what the browser put
// there (the desktop's text at start in the delayed-security mode) is what a paste inserts;
// a frame without the page object keeps a text of its own.
(function () {
  if (window.__hvClipboardInstalled) return;
  window.__hvClipboardInstalled = true;
  // Taken now, before the page's scripts run and could replace them.
  var pageObject = window.external;
  var setClipboard = pageObject && typeof pageObject.SetClipboard === 'function' ? pageObject.SetClipboard : null;
  var readClipboard = pageObject && typeof pageObject.ReadClipboard === 'function' ? pageObject.ReadClipboard : null;
  var stored = '';
  function store(text) {
    stored = text;
    if (setClipboard) {
      try { setClipboard(text); } catch (e) {}
    }
  }
  function storedText() {
    if (readClipboard) {
      try {
        var text = readClipboard();
        if (typeof text === 'string') return text;
      } catch (e) {}
    }
    return stored;
  }
  // The frame's own text only: the page object's clipboard outlives the page.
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
    store(selectedText());
    event.preventDefault();
  }, true);
  document.addEventListener('cut', function (event) {
    if (!window.__hvClipboardEnabled) return;
    store(selectedText());
    var active = document.activeElement;
    if (active && typeof active.setRangeText === 'function') active.setRangeText('');
    event.preventDefault();
  }, true);
  document.addEventListener('paste', function (event) {
    if (!window.__hvClipboardEnabled) return;
    var active = document.activeElement;
    if (active && typeof active.setRangeText === 'function') {
      active.setRangeText(storedText(), active.selectionStart, active.selectionEnd, 'end');
      active.dispatchEvent(new Event('input', { bubbles: true }));
    } else if (active && active.isContentEditable) {
      // A rich-text answer box: the text goes in at the caret, as typing would put it,
      // with the editor's own input events.
      document.execCommand('insertText', false, storedText());
    }
    event.preventDefault();
  }, true);
})();
