/* Declares word(), which Core.c adds to the result of near(). */
int word(void);
