#pragma once

// The program's start-up: plug-in paths, application object, options, the
// day log, the window, and then a console job or the windowed run. The
// program's main() and the sandbox's main() both call it.
int regtoolsMain(int argc, char** argv);
