/* Declares near(), defined in Platform.c and called by Core.c and Tool.c. */
int near(void);
