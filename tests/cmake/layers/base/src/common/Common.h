/* Has no include guard, since repeating this declaration is harmless. */
int common(void);
