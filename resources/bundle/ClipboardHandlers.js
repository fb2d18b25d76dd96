// The page's own clipboard while the test runs: copy, cut and paste stay inside the browser.
// The text lives in the page object (SetClipboard / ReadClipboard), so what the browser put
// there (the desktop's text at start in the delayed-security mode) is what a paste inserts;
// a frame without the page object keeps a text of its own. Frames of the page's own origin
// (an editor written into a frame with no address, a srcdoc frame) use the same clipboard.
(function () {
  if (window.__hvClipboardInstalled) return;
  window.__hvClipboardInstalled = true;
  // A frame its parent can reach is handled by the parent's clipboard.
  var parentHook = null;
  try {
    if (window.parent !== window) parentHook = window.parent.__hvClipboardHook;
  } catch (e) {}
  if (typeof parentHook === 'function') {
    parentHook(document);
    return;
  }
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
  function selectedText(doc) {
    var active = doc.activeElement;
    if (active && typeof active.selectionStart === 'number' && typeof active.value === 'string')
      return active.value.substring(active.selectionStart, active.selectionEnd);
    var selection = doc.defaultView ? doc.defaultView.getSelection() : null;
    return selection ? selection.toString() : '';
  }
  // One set of handlers for every document: each event names its own.
  function onCopy(event) {
    if (!window.__hvClipboardEnabled) return;
    store(selectedText(event.currentTarget));
    event.preventDefault();
  }
  function onCut(event) {
    if (!window.__hvClipboardEnabled) return;
    var doc = event.currentTarget;
    store(selectedText(doc));
    var active = doc.activeElement;
    if (active && typeof active.setRangeText === 'function') active.setRangeText('');
    event.preventDefault();
  }
  function onPaste(event) {
    if (!window.__hvClipboardEnabled) return;
    var doc = event.currentTarget;
    var active = doc.activeElement;
    if (active && typeof active.setRangeText === 'function') {
      active.setRangeText(storedText(), active.selectionStart, active.selectionEnd, 'end');
      active.dispatchEvent(new Event('input', { bubbles: true }));
    } else if ((active && active.isContentEditable) || doc.designMode === 'on') {
      // A rich-text answer box: the text goes in at the caret, as typing would put it,
      // with the editor's own input events.
      doc.execCommand('insertText', false, storedText());
    }
    event.preventDefault();
  }
  // Hooks the frames of `doc` that this frame can reach, now and whenever they load.
  function hookFrames(doc) {
    var frames = doc.getElementsByTagName('iframe');
    for (var i = 0; i < frames.length; ++i) {
      frames[i].addEventListener('load', onFrameLoad, true);
      var inner = null;
      try { inner = frames[i].contentDocument; } catch (e) {}
      if (inner) hook(inner);
    }
  }
  function onFrameLoad(event) {
    var inner = null;
    try { inner = event.target.contentDocument; } catch (e) {}
    if (inner) hook(inner);
  }
  // Again once the keyboard moves into a frame: what a script wrote into it since (its
  // document opened again) has dropped the handlers.
  function onBlur(event) {
    if (event.target !== event.currentTarget) return;
    var doc = event.currentTarget.document;
    setTimeout(function () { hookFrames(doc); }, 0);
  }
  var observed = typeof WeakSet === 'function' ? new WeakSet() : null;
  // Adding the same handler twice adds it once: hooking a document again only puts back
  // what reopening it removed.
  function hook(doc) {
    doc.addEventListener('copy', onCopy, true);
    doc.addEventListener('cut', onCut, true);
    doc.addEventListener('paste', onPaste, true);
    if (doc.defaultView) doc.defaultView.addEventListener('blur', onBlur, true);
    hookFrames(doc);
    if (!observed || observed.has(doc) || typeof MutationObserver !== 'function') return;
    observed.add(doc);
    new MutationObserver(function (records) {
      for (var i = 0; i < records.length; ++i) {
        if (records[i].addedNodes.length) return hookFrames(doc);
      }
    }).observe(doc, { childList: true, subtree: true });
  }
  Object.defineProperty(window, '__hvClipboardHook', { value: hook });
  hook(document);
})();
