// Keeps the test library non-empty.
