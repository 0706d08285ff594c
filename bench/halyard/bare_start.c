/* The least a program start costs: the reference for hyctl's. */
int main(void) { return 0; }
