# The server-driven provisioning flow: connect step, one attempt per container, the job with
# its retry policy, and the reader task that runs it when the station is armed.
