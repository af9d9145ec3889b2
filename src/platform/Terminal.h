#pragma once

// Columns of the terminal on `fd`; 0 when `fd` is no terminal or the terminal does not say.
int TerminalColumns(int fd);

// Counts the terminal's size changes (SIGWINCH) from the first call on; a caller that keeps the
// last number it saw knows when to measure again.
int TerminalResizes();
