import sys

from quenlit.command.cli import main

sys.exit(main())
