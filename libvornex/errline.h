// The library's error line: "  (pid)(unit(line)::function - ERROR - message".

#ifndef VORNEX_ERRLINE_H_
#define VORNEX_ERRLINE_H_

#define VORNEX_ERR_HEAD "  (%u)(%-20s(%4u)::%-12s - ERROR - "

#endif  // VORNEX_ERRLINE_H_
