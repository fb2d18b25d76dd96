// GLib keeps its quark table for the life of the process once GStreamer has started it;
// the leak checker would count it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
