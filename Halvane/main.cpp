#include <memory>

#include "core/HVAppDelegate.h"
#include "core/HVApplication.h"

int main(int argc, char** argv) { return HVApplicationMain(argc, argv, std::make_shared<HVAppDelegate>()); }
