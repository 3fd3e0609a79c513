/* The floor of a benchmark run: a static program that does nothing, so
   that process start-up is measured on its own. */
int main(void) { return 0; }
