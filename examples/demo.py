"""Demo of sylo_py: imports the module and prints what it offers."""
import sylo_py


def main():
    print(f"sylo_py build profile: {sylo_py.__build_profile__}, CUDA: {sylo_py.__cuda_enabled__}")
    names = [n for n in sylo_py.__all__ if not n.startswith("__")]
    print(f"{len(names)} registered names")
    for name in names:
        print(" ", name)


if __name__ == "__main__":
    main()
