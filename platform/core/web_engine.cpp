/*
 * Base web engine helpers built on evaluateJavaScript: reading and writing one property or
 * attribute of a main-frame element, fetching the page source, and a print that always fails with
 * ENOTSUP. Each sends one script and maps its result to the completion, with failure reported as
 * nullopt or false.
 */
#include "hv/web_engine.h"

#include <cerrno>

namespace hv {
namespace {

// Goes through Value's JSON form, so ids, property names and values enter the script as string
// literals rather than as code.
std::string jsString(const std::string& text) { return Value(text).toJSON(); }

// Reads or writes one property of a main-frame element; "attr:NAME" is an attribute.
std::string elementScript(const std::string& id, const std::string& property, const std::string* newValue) {
  std::string script = "(function(){var e=document.getElementById(" + jsString(id) +
                       ");if(!e)return null;var p=" + jsString(property) +
                       ";var a=p.indexOf('attr:')===0?p.substring(5):null;";
  // Either script returns null when no element has the id; for "attr:title" the attribute title is
  // used, and for "value" the property e.value is.
  if (newValue) {
    script += "var v=" + jsString(*newValue) + ";if(a!==null)e.setAttribute(a,v);else e[p]=v;return true;})()";
  } else {
    // A read gives '' for an undefined or null value and String(v) otherwise, so a string result
    // means the element was found.
    script += "var v=a!==null?e.getAttribute(a):e[p];return v===undefined||v===null?'':String(v);})()";
  }
  return script;
}

}  // namespace

void WebEngine::elementProperty(const std::string& id, const std::string& property,
                                std::function<void(std::optional<std::string>)> completion) {
  evaluateJavaScript(elementScript(id, property, nullptr), [completion = std::move(completion)](Result<Value> r) {
    if (r.ok() && r->type() == Value::Type::String)
      completion(r->stringValue());
    else
      completion(std::nullopt);
  });
}

void WebEngine::setElementProperty(const std::string& id, const std::string& property, const std::string& value,
                                   std::function<void(bool)> completion) {
  evaluateJavaScript(elementScript(id, property, &value), [completion = std::move(completion)](Result<Value> r) {
    if (completion) completion(r.ok() && r->type() == Value::Type::Bool && r->boolValue());
  });
}

void WebEngine::documentSource(std::function<void(std::optional<std::string>)> completion) {
  evaluateJavaScript("document.documentElement ? document.documentElement.outerHTML : null",
                     [completion = std::move(completion)](Result<Value> r) {
                       completion(r.ok() && r->isString() ? r->stringValue() : std::nullopt);
                     });
}

void WebEngine::print(const WebPrintJob&, std::function<void(Status)> done) {
  done(Error{kPrintErrorDomain, ENOTSUP, "this engine does not print"});
}

}  // namespace hv
