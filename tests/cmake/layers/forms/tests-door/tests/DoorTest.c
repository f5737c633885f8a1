/* Calls word() without its header; exits 0 when it is nonzero. */
int word(void);
int main(void) { return word() == 0; }
