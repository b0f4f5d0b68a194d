"""Local stand-in for the Quillbay cloud service: HTTPS API and signaling."""
