// An io module that needs a library the loader cannot find (gone_library.cpp, built apart
// and never on the search path): opening it fails with the loader's message.
extern "C" int kestrun_gone_answer();

extern "C" __attribute__((visibility("default"))) bool kestrun_io_module_open(int, void*) {
    return kestrun_gone_answer() == 42;
}
