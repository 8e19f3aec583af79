// The tools library gains its clients as the protocol grows.
