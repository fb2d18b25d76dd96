tell application "System Events" to log out
