// The program whose start-up bench/idl_startup.cpp measures: it does nothing. Linked whole
// with the generated API (or without it, as the baseline), its start-up cost is what the
// generated code adds before main: loading and, if there were any, static initialisers.
int main() { return 0; }
