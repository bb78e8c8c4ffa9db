// Holds the precompiled header our GoogleTest programs share; it has no code of its own.
