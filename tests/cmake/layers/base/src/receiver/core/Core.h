/* Lets Main.c, Views.c and Extra.c call core() across folders. */
int core(void);
