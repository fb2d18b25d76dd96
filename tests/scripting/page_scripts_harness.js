// Runs the page-side scripts in a stand-in page and lets a test play the native side over
// stdin/stdout, one JSON object a line. The page's navigations and prompts wait for the
// native side's answer, as they do in a web view.
//
// From the test: {"run": code} runs page code (timers drained) and answers {"done": value};
// {"eval": script} evaluates a script (as the native side does) and answers {"result": value};
// {"resume": true} ends a navigation; {"answer": text|null} answers a prompt.
// To the test: {"navigate": url, "frame": url}, {"prompt": [message, defaultText], "frame": url}.
'use strict';

const fs = require('fs');
const vm = require('vm');

const [, , promptScriptPath, host] = process.argv;
const frameURL = 'https://' + host + '/test/page.html';

let pending = '';
function readCommand() {
  for (;;) {
    const newline = pending.indexOf('\n');
    if (newline >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      return JSON.parse(line);
    }
    const buffer = Buffer.alloc(1 << 16);
    let count;
    try {
      count = fs.readSync(0, buffer, 0, buffer.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      throw e;
    }
    if (count === 0) process.exit(0);
    pending += buffer.subarray(0, count).toString('utf8');
  }
}

function send(object) {
  fs.writeSync(1, JSON.stringify(object) + '\n');
}

const timers = [];
let depth = 0;
function drainTimers() {
  while (timers.length) timers.shift()();
}

const consoleLines = [];
const page = {
  location: { host: host, href: frameURL },
  setTimeout: function (fn) {
    timers.push(fn);
    return timers.length;
  },
  console: {
    log: function () {
      consoleLines.push(Array.prototype.map.call(arguments, String).join(' '));
    }
  }
};
page.window = page;
page.prompt = function (message, defaultText) {
  send({ prompt: [String(message), String(defaultText)], frame: frameURL });
  return serve('answer');
};
page.document = {
  documentElement: { appendChild: function () {} },
  createElement: function () {
    const element = { style: {} };
    let source = '';
    Object.defineProperty(element, 'src', {
      get: function () {
        return source;
      },
      set: function (url) {
        source = url;
        send({ navigate: url, frame: frameURL });
        serve('resume');
      }
    });
    return element;
  }
};
page.__consoleLines = consoleLines;
const context = vm.createContext(page, { microtaskMode: 'afterEvaluate' });

function evaluate(script) {
  depth++;
  try {
    const value = vm.runInContext(script, context);
    return { value: value === undefined ? null : value, error: null };
  } catch (e) {
    return { value: null, error: String((e && e.message) || e) };
  } finally {
    depth--;
  }
}

// Serves native-side commands until the one that ends the wait arrives.
function serve(until) {
  for (;;) {
    const command = readCommand();
    if ('eval' in command) {
      const outcome = evaluate(command.eval);
      if (depth === 0) drainTimers();
      send({ result: outcome.value, error: outcome.error });
    } else if ('run' in command && until === 'top') {
      const outcome = evaluate(command.run);
      drainTimers();
      send({ done: outcome.value, error: outcome.error });
    } else if (until === 'resume' && command.resume) {
      return undefined;
    } else if (until === 'answer' && 'answer' in command) {
      return command.answer;
    }
  }
}

evaluate(fs.readFileSync(promptScriptPath, 'utf8'));
serve('top');
