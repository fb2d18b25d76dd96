#include "core/HVApplication.h"

int main(int argc, char** argv) { return HVApplicationMain(argc, argv); }
