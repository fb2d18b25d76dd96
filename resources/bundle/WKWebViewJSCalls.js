// Page-side wrapper of the synchronous prompt commands: window.external.<Name>(args...)
// asks the native side through prompt("external:<Name>", args joined by "$$") and turns the
// answer into the page's value. Injected at document start into every frame.
;(function () {
  if (window.__halvanePromptCommands) {
    return;
  }
  var COMMANDS = [
    'GetBrowserType', 'GetHalvaneType', 'GetHalvaneVersion', 'GetOSVersion', 'GetSystemMemory',
    'GetProcessor', 'GetSerial', 'GetModel', 'GetMACAddress', 'GetActiveMACAddress', 'GetNetworkName',
    'GetNetworkUser', 'GetUUID', 'GetMachineID', 'GetFingerprint', 'GetProcesses', 'GetNetworkType',
    'IsWireless', 'GetActiveIPAddress', 'DoNetworkDiag', 'IsNetworkCache', 'IsNetworkPath', 'CheckFirewall',
    'GetPlatform', 'GetDisplayAdapters', 'GetProcessHash', 'GetProcessCandidateCDHashFull',
    'GetMicrophoneAccess', 'GetCameraAccess', 'IsSecure', 'IsSecurityEnabled', 'IsDownloadPrintBrowser',
    'VerifyDevices', 'GetTickCount', 'Paste', 'Cut', 'Copy', 'Undo', 'Redo', 'ClearClipboard',
    'ReadClipboard', 'SetClipboard', 'Hide', 'Show', 'GetZoomLevel', 'SetZoomLevel', 'CloseBrowser',
    'GoToDefaultURL', 'GoToAlternateURL', 'CloseWindows', 'ExitHalvane', 'GetResultID', 'SetResultID',
    'SetResultId', 'SetSessionProperties', 'GetSessionProperties', 'GetGUID', 'SetGUID', 'SetInstitutionID',
    'SetInstitution', 'GetProgramID', 'SetProgramID', 'SetProgram', 'GetLanguageCode', 'SetLanguage',
    'SetLanguageText', 'SetCandidateID', 'GetCandidateID', 'SetParameters', 'SetConfiguration', 'GetMessages',
    'GetToken', 'LogTestComplete', 'SetValue', 'GetValue', 'Store', 'Retrieve', 'SetDataFileBasePath',
    'DownloadDataFilesAsync', 'VerifyDataFileStatusAsync', 'AppCheckIfFilesInstalled', 'RestoreFiles',
    'BackupFiles', 'GetPath', 'GetDefaultPath', 'QueryBrowserPath', 'View', 'StorageSet', 'StorageGetValue',
    'StorageGetLength', 'StorageGetKey', 'StorageRemove', 'StorageClear', 'LaunchApplication',
    'ReadinessLaunch', 'MonitorApplication', 'Activate', 'EnvironmentCheck', 'KillApplication',
    'RestoreApplicationPreferences', 'MinimizeHalvane', 'MaximizeHalvane', 'IsApplicationConnected',
    'StopWebSocketServer', 'CopyAcrobatDocument', 'InitVenla', 'SetupApplicationWindow', 'SendToAcrobat',
    'PathwayNavigation', 'CheckAccessibilityPermission', 'OpenSystemSettings', 'GetLastHeartbeat',
    'RestartApplication', 'HandleAcrobatNavigation', 'CheckIfSupportedApplicationInstalled',
    'StopAcrobatListener', 'PlayAudio', 'QueryVolume', 'QueryAudioLength', 'QueryAudioProgress', 'StopAudio',
    'PauseAudio', 'ContinueAudio', 'QueryAudioBrowserVersion', 'QueryWaveFormat', 'StartRecording',
    'StopRecording', 'DeleteRecording', 'PauseRecording', 'ContinueRecording', 'PlayRecording',
    'SaveRecording', 'ReplayRecording', 'IsRecordingComplete', 'GetRecordingDuration', 'QueryRecordingName',
    'GetSpeechRecognitionAccess', 'GetPrinters', 'PrintSilent', 'PrintDialog', 'SetPageSetup',
    'DownloadAndPrintPDF', 'windowPrint', 'DisableSecurity', 'EnableSecurity', 'EnableSecurityWithoutAAC',
    'DisableAccessibility', 'DisableRefresh', 'EnableRefresh', 'ConfigureAlternateURL', 'ConfigureBlacklist',
    'ConfigureDomainWhitelist', 'ConfigureLogPath', 'ConfigureWhitelist',
    'ConfigureExitIfApplicationNotPaused', 'ConfigureExitIfBlacklistNotPaused', 'ConfigureExitIfCtrlAltDel',
    'ConfigureLogging', 'ConfigureAllowTaskSwitching', 'ConfigureAllowVirtualMachine', 'ConfigureSecurity',
    'ConfigureViolationURL', 'ClearLog', 'GetLogFile', 'LogMessage', 'IsApplicationRunning',
    'IsBlacklistProcessRunning', 'IsRemoteDesktopEnabled', 'IsVirtualMachine', 'startTabUI', 'addTab',
    'endTabUI', 'getTabs', 'closeTab', 'StartHiddenURL', 'GetSupportedMethods'
  ];

  // Prefixes of answers that stand for a promise outcome or an exception.
  var PROMISE_RESOLVE = 'PromiseResolve$$';
  var PROMISE_REJECT = 'PromiseReject$$';
  var EXCEPTION = 'Exception$$';
  var EXCEPTION_REJECT = 'ExceptionReject$$';
  var SUCCESS = 'Success$$';

  var nativePrompt = window.prompt.bind(window);

  function argumentText(value) {
    if (value === undefined || value === null) {
      return '';
    }
    if (typeof value === 'object') {
      return JSON.stringify(value);
    }
    return String(value);
  }

  function startsWith(text, prefix) {
    return text.slice(0, prefix.length) === prefix;
  }

  // The answer as the page sees it: null, a text, a promise, or a thrown error.
  function interpret(answer) {
    if (typeof answer !== 'string') {
      return answer === undefined ? null : answer;
    }
    if (startsWith(answer, PROMISE_RESOLVE)) {
      return Promise.resolve(answer.slice(PROMISE_RESOLVE.length));
    }
    if (startsWith(answer, PROMISE_REJECT)) {
      return Promise.reject(answer.slice(PROMISE_REJECT.length));
    }
    if (startsWith(answer, EXCEPTION_REJECT)) {
      return Promise.reject(new Error(answer.slice(EXCEPTION_REJECT.length)));
    }
    if (startsWith(answer, EXCEPTION)) {
      throw new Error(answer.slice(EXCEPTION.length));
    }
    if (startsWith(answer, SUCCESS)) {
      return answer.slice(SUCCESS.length);
    }
    return answer;
  }

  function command(name) {
    return function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) {
        parts.push(argumentText(arguments[i]));
      }
      return interpret(nativePrompt('external:' + name, parts.join('$$')));
    };
  }

  var external = {};
  for (var i = 0; i < COMMANDS.length; i++) {
    external[COMMANDS[i]] = command(COMMANDS[i]);
  }
  window.__halvanePromptCommands = COMMANDS.slice();
  try {
    Object.defineProperty(window, 'external', { value: external, configurable: true, writable: true });
  } catch (e) {
    window.HalvaneExternal = external;
  }
})();
