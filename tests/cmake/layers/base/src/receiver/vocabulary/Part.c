/* Returns a fixed 2 and needs no header, declaring part() itself. */
int part(void);
int part(void) { return 2; }
