/* Returns a fixed 4 and includes nothing, declaring shared() itself. */
int shared(void);
int shared(void) { return 4; }
