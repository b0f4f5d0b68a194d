import os
import sys

# The test modules import `support` and `localcloud` by name, whichever folder discovery starts from.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
