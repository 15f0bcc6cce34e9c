
# Declared by hand: the aliases that the declarations of the functions name.
import asyncio

_Bytes = typing.Union[builtins.bytes, builtins.bytearray, typing.Sequence[builtins.int]]
_Done = asyncio.Future[typing.Tuple[()]]

