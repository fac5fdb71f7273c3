// A library the missing-module fixture links and that is then found nowhere.
extern "C" int kestrun_gone_answer() { return 42; }
