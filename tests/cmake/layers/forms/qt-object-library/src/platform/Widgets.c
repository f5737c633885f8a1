/* Returns a fixed 3 and includes nothing, declaring widgets() itself. */
int widgets(void);
int widgets(void) { return 3; }
