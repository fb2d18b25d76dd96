// The page side of the bridge: queues the page's calls for the native side and hands the
// native side's messages and answers to the page. Evaluated once per page.
;(function () {
  if (window.WebViewJavascriptBridge) {
    return;
  }
  if (!window.onerror) {
    window.onerror = function (msg, url, line) {
      console.log('WebViewJavascriptBridge: ERROR:' + msg + '@' + url + ':' + line);
    };
  }

  var messagingIframe;
  var sendMessageQueue = [];
  var messageHandlers = {};
  var CUSTOM_PROTOCOL_SCHEME = 'https';
  // The page's host follows the queue marker, unless it is an IP address: a host name that
  // ends in a number does not parse, and the navigation that signals the queue would never start.
  var pageHost = (window.location && window.location.host) || '';
  if (/(^|\.)[0-9]+(:[0-9]+)?$/.test(pageHost) || pageHost.indexOf('[') >= 0) {
    pageHost = '';
  }
  var QUEUE_HAS_MESSAGE = '__wvjb_queue_message__' + (pageHost ? '.' + pageHost : '');
  var responseCallbacks = {};
  // Callback kinds the native side answers once per event: their ids stay known.
  var responseCallbacksAcrobat = {};
  var responseCallbacksForRegisterError = {};
  var responseCallbacksForRegisterPower = {};
  var responseCallbacksForRegisterNetwork = {};
  var responseCallbacksForAddTabEventListener = {};
  var responseCallbacksForzoomlevelListener = {};
  var responseCallbacksForRegisterExit = {};
  var callbackTablesByHandler = {
    StartAcrobatListener: responseCallbacksAcrobat,
    RegisterErrorCallbacks: responseCallbacksForRegisterError,
    RegisterPowerCallback: responseCallbacksForRegisterPower,
    RegisterNetworkCallback: responseCallbacksForRegisterNetwork,
    addTabEventListener: responseCallbacksForAddTabEventListener,
    MonitorZoomLevel: responseCallbacksForzoomlevelListener,
    RegisterExitCallbacks: responseCallbacksForRegisterExit
  };
  var perKindTables = [
    responseCallbacksAcrobat,
    responseCallbacksForRegisterError,
    responseCallbacksForRegisterPower,
    responseCallbacksForRegisterNetwork,
    responseCallbacksForAddTabEventListener,
    responseCallbacksForzoomlevelListener,
    responseCallbacksForRegisterExit
  ];
  var uniqueId = 1;
  var dispatchMessagesWithTimeoutSafety = true;

  function registerHandler(handlerName, handler) {
    messageHandlers[handlerName] = handler;
  }

  function callHandler(handlerName, data, responseCallback) {
    if (arguments.length === 2 && typeof data === 'function') {
      responseCallback = data;
      data = null;
    }
    _doSend({ handlerName: handlerName, data: data }, responseCallback);
  }

  function disableJavscriptAlertBoxSafetyTimeout() {
    dispatchMessagesWithTimeoutSafety = false;
  }

  function _doSend(message, responseCallback) {
    if (responseCallback) {
      var callbackId = 'cb_' + uniqueId++ + '_' + new Date().getTime();
      responseCallbacks[callbackId] = responseCallback;
      var kindTable = callbackTablesByHandler[message.handlerName];
      if (kindTable) {
        kindTable[callbackId] = responseCallback;
      }
      message['callbackId'] = callbackId;
    }
    sendMessageQueue.push(message);
    messagingIframe.src = CUSTOM_PROTOCOL_SCHEME + '://' + QUEUE_HAS_MESSAGE;
  }

  function _fetchQueue() {
    var messageQueueString = JSON.stringify(sendMessageQueue);
    sendMessageQueue = [];
    return messageQueueString;
  }

  function _findResponseCallback(responseId) {
    if (responseCallbacks[responseId]) {
      return responseCallbacks[responseId];
    }
    for (var i = 0; i < perKindTables.length; i++) {
      if (perKindTables[i][responseId]) {
        return perKindTables[i][responseId];
      }
    }
    return undefined;
  }

  function _dispatchMessageFromObjC(messageJSON) {
    if (dispatchMessagesWithTimeoutSafety) {
      setTimeout(_doDispatchMessageFromObjC);
    } else {
      _doDispatchMessageFromObjC();
    }

    function _doDispatchMessageFromObjC() {
      var message = JSON.parse(messageJSON);
      var responseCallback;
      if (message.responseId) {
        responseCallback = _findResponseCallback(message.responseId);
        if (!responseCallback) {
          return;
        }
        responseCallback(message.responseData);
        // Per-kind callbacks stay: the same id answers every later event.
        delete responseCallbacks[message.responseId];
      } else {
        if (message.callbackId) {
          var callbackResponseId = message.callbackId;
          responseCallback = function (responseData) {
            _doSend({ handlerName: message.handlerName, responseId: callbackResponseId, responseData: responseData });
          };
        }
        var handler = messageHandlers[message.handlerName];
        if (!handler) {
          console.log('WebViewJavascriptBridge: WARNING: no handler for message from ObjC:', message);
        } else {
          handler(message.data, responseCallback);
        }
      }
    }
  }

  function _handleMessageFromObjC(messageJSON) {
    _dispatchMessageFromObjC(messageJSON);
  }

  window.WebViewJavascriptBridge = {
    registerHandler: registerHandler,
    callHandler: callHandler,
    disableJavscriptAlertBoxSafetyTimeout: disableJavscriptAlertBoxSafetyTimeout,
    _fetchQueue: _fetchQueue,
    _handleMessageFromObjC: _handleMessageFromObjC
  };

  messagingIframe = document.createElement('iframe');
  messagingIframe.style.display = 'none';
  messagingIframe.src = CUSTOM_PROTOCOL_SCHEME + '://' + QUEUE_HAS_MESSAGE;
  document.documentElement.appendChild(messagingIframe);

  registerHandler('_disableJavascriptAlertBoxSafetyTimeout', disableJavscriptAlertBoxSafetyTimeout);

  setTimeout(_callWVJBCallbacks, 0);
  function _callWVJBCallbacks() {
    var callbacks = window.WVJBCallbacks;
    delete window.WVJBCallbacks;
    // A page that asked for the bridge without a callback list has nothing to be told.
    if (!callbacks || typeof callbacks.length !== 'number') {
      return;
    }
    for (var i = 0; i < callbacks.length; i++) {
      if (typeof callbacks[i] === 'function') {
        callbacks[i](window.WebViewJavascriptBridge);
      }
    }
  }
})();
