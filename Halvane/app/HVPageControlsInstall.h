// Puts the page's lockdown and logging controls behind its names, with what they ask of the
// application: the floating panel and the lockdown's presentation after the accessibility
// lockdown was accepted.
#pragma once

void HVInstallPageControls();
