#include "shell/webkit/run.hpp"

int main() { quillbay::run(); }
