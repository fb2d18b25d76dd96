// Element.prototype.replaceChildren for engines that lack it: removes every child, then
// appends the given nodes and texts in order.
(function () {
  if (typeof Element === 'undefined' || 'replaceChildren' in Element.prototype) {
    return;
  }
  var replaceChildren = function () {
    while (this.lastChild) {
      this.removeChild(this.lastChild);
    }
    for (var i = 0; i < arguments.length; i++) {
      var node = arguments[i];
      this.appendChild(typeof node === 'string' ? document.createTextNode(node) : node);
    }
  };
  Element.prototype.replaceChildren = replaceChildren;
  if (typeof DocumentFragment !== 'undefined') {
    DocumentFragment.prototype.replaceChildren = replaceChildren;
  }
})();
