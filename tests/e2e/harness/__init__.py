"""End-to-end test harness: sandboxes (private mount and network namespaces), certificates, fakes."""
from .certs import Certs, make_certs, SERVER_NAME, CLIENT_NAME
from .fakes import Fake
from .programs import program_path
from .sandbox import Proc, Sandbox, wait_until, guarded_deaths, FIXED_DIRS

__all__ = ["Certs", "make_certs", "SERVER_NAME", "CLIENT_NAME", "Fake", "Proc", "Sandbox",
           "wait_until", "guarded_deaths", "FIXED_DIRS", "program_path"]
