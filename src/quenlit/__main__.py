import sys

from quenlit.cli import main

sys.exit(main())
