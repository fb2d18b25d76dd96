tell application "loginwindow" to «event aevtrlgo»
