/* A program that exits at once: what a start costs, and nothing else. */
int main(void) { return 0; }
