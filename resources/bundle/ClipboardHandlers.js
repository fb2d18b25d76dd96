// The page's own clipboard while the test runs: copy, cut and paste stay inside the browser.
// It runs in a script world of its own, which the page's scripts can neither reach nor
// change: their flags, listeners and replaced functions leave it as it is. The text lives in
// the page object (the SetClipboard / ReadClipboard commands), so what the browser put there
// (the desktop's text at start in the delayed-security mode) is what a paste inserts. Frames
// of the page's own origin (an editor written into a frame with no address, a srcdoc frame)
// use the same clipboard; a frame of another origin keeps a text of its own.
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
  // This world's own prompt: the page object's commands answer through it.
  var ask = window.top === window ? window.prompt.bind(window) : null;
  var stored = '';
  function store(text) {
    stored = text;
    if (ask) {
      try { ask('external:SetClipboard', text); } catch (e) {}
    }
  }
  function storedText() {
    if (ask) {
      try {
        var text = ask('external:ReadClipboard', '');
        if (typeof text === 'string') return text;
      } catch (e) {}
    }
    return stored;
  }
  // The frame's own text only: the page object's clipboard outlives the page.
  window.initializeClipboard = function (text) { stored = typeof text === 'string' ? text : ''; };
  // The element that has the keyboard, inside open shadow roots too.
  function focusedElement(doc) {
    var active = doc.activeElement;
    while (active && active.shadowRoot && active.shadowRoot.activeElement) active = active.shadowRoot.activeElement;
    return active;
  }
  function selectedText(doc) {
    var active = focusedElement(doc);
    if (active && typeof active.selectionStart === 'number' && typeof active.value === 'string')
      return active.value.substring(active.selectionStart, active.selectionEnd);
    var selection = doc.defaultView ? doc.defaultView.getSelection() : null;
    return selection ? selection.toString() : '';
  }
  function documentOf(event) {
    var target = event.target;
    return target && target.nodeType === 9 ? target : target && target.ownerDocument;
  }
  // Only what a person did: the page's own events change nothing.
  function onCopy(event) {
    if (!window.__hvClipboardEnabled || !event.isTrusted) return;
    store(selectedText(documentOf(event)));
    event.preventDefault();
  }
  // A field a person can type into, with a selection to replace.
  function editableField(element) {
    return element && typeof element.setRangeText === 'function' && typeof element.selectionStart === 'number' &&
      !element.readOnly && !element.disabled;
  }
  // A field without a selection to read (email, number): the editor's own commands edit it,
  // as typing would, within its readonly and maxlength.
  function fieldWithoutSelection(element) {
    return element && (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA') && !editableField(element);
  }
  function isRichText(doc) {
    var active = focusedElement(doc);
    return (active && active.isContentEditable) || doc.designMode === 'on';
  }
  // Puts text in place of the field's selection, as typing would: no more than its maxlength
  // lets in, with the field's input event.
  function replaceSelection(field, text) {
    if (field.maxLength >= 0) {
      var kept = field.value.length - (field.selectionEnd - field.selectionStart);
      text = text.substring(0, Math.max(0, field.maxLength - kept));
    }
    field.setRangeText(text, field.selectionStart, field.selectionEnd, 'end');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
  function onCut(event) {
    if (!window.__hvClipboardEnabled || !event.isTrusted) return;
    var doc = documentOf(event);
    store(selectedText(doc));
    var active = focusedElement(doc);
    // What cannot be edited is only copied.
    if (editableField(active)) replaceSelection(active, '');
    else if (fieldWithoutSelection(active) || isRichText(doc)) doc.execCommand('delete', false);
    event.preventDefault();
  }
  function insert(doc, text) {
    var active = focusedElement(doc);
    if (editableField(active)) {
      replaceSelection(active, text);
    } else if (fieldWithoutSelection(active) || isRichText(doc)) {
      // A rich-text answer box: the text goes in at the caret, as typing would put it,
      // with the editor's own input events.
      doc.execCommand('insertText', false, text);
    }
  }
  // The desktop's paste never reaches the page: its listeners get a paste of the page's own
  // clipboard instead, and unless one of them inserts it itself, it goes in at the caret.
  function onPaste(event) {
    if (!window.__hvClipboardEnabled || !event.isTrusted) return;
    event.stopImmediatePropagation();
    event.preventDefault();
    var doc = documentOf(event);
    var text = storedText();
    var data = new DataTransfer();
    data.setData('text/plain', text);
    var own = new ClipboardEvent('paste', { bubbles: true, cancelable: true, composed: true, clipboardData: data });
    // At the field itself, also one inside a shadow root (the event names only its host here).
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    var target = path.length ? path[0] : event.target;
    if (target.dispatchEvent(own)) insert(doc, text);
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
  // On the window, capturing: before any listener of the page's. Adding the same handler
  // twice adds it once: hooking a document again only puts back what reopening it removed.
  function hook(doc) {
    var win = doc.defaultView;
    var first = win || doc;
    first.addEventListener('copy', onCopy, true);
    first.addEventListener('cut', onCut, true);
    first.addEventListener('paste', onPaste, true);
    if (win) win.addEventListener('blur', onBlur, true);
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
