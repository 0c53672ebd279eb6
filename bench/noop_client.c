/* A client that does nothing: the launch cost alone is measured. */
int main(void) { return 0; }
