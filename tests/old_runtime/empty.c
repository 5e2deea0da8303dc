/* The run-time stand-in: the same soname, and nothing in it. */
